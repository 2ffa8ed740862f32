// Fetches for the MCP SDK that never leave the machine, shared by the
// end-to-end and browser tests. Only https://<publicHost>/... is accepted;
// it is sent, with Host: <publicHost>, over the transport the caller picks.
import http from 'node:http';
import https from 'node:https';
import { Readable } from 'node:stream';

// `open(options, onResponse)` starts the request (http.request or
// https.request with the caller's address); `refusal` names where else the
// test would have gone.
function pinnedFetch(publicHost, refusal, open) {
  return async (input, init) => {
    const request = new Request(input, init);
    const url = new URL(request.url);
    if (url.protocol !== 'https:' || url.host !== publicHost) {
      throw new Error(`refused to fetch outside the ${refusal}: ${url.origin}`);
    }
    const body = request.body ? Buffer.from(await request.arrayBuffer()) : undefined;
    const headers = Object.fromEntries(request.headers);
    headers.host = publicHost;
    if (body) headers['content-length'] = String(body.length);
    return new Promise((resolve, reject) => {
      const options = { method: request.method, path: url.pathname + url.search, headers, signal: init?.signal };
      const req = open(options, (res) => {
        const responseHeaders = new Headers();
        for (const [k, v] of Object.entries(res.headers)) {
          for (const one of Array.isArray(v) ? v : [v]) responseHeaders.append(k, one);
        }
        const empty = request.method === 'HEAD' || res.statusCode === 204 || res.statusCode === 304;
        if (empty) res.resume();
        resolve(new Response(empty ? null : Readable.toWeb(res), { status: res.statusCode, headers: responseHeaders }));
      });
      req.on('error', reject);
      if (body) req.write(body);
      req.end();
    });
  };
}

// Over real TLS to the tunnel stand-in: SNI and the certificate name are
// checked by `agent` (which trusts the test CA); `port()` reads the
// stand-in's current port, which changes when it restarts.
export function tunnelFetch(publicHost, port, agent) {
  return pinnedFetch(publicHost, 'tunnel', (options, onResponse) =>
    https.request({ ...options, host: publicHost, port: port(), servername: publicHost, agent }, onResponse));
}

// Straight to the host's MCP listener in plain HTTP, as the tunnel would
// deliver it.
export function listenerFetch(publicHost, hostname, port) {
  return pinnedFetch(publicHost, 'host', (options, onResponse) =>
    http.request({ ...options, hostname, port }, onResponse));
}
