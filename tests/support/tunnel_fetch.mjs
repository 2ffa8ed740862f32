// A fetch for the MCP SDK over real TLS to the tunnel stand-in, shared by the
// end-to-end and browser tests: https://<publicHost> only, SNI and the
// certificate name checked by `agent` (which trusts the test CA). `port()`
// reads the stand-in's current port, which changes when it restarts.
import https from 'node:https';
import { Readable } from 'node:stream';

export function tunnelFetch(publicHost, port, agent) {
  return async (input, init) => {
    const request = new Request(input, init);
    const url = new URL(request.url);
    if (url.protocol !== 'https:' || url.host !== publicHost) {
      throw new Error(`refused to fetch outside the tunnel: ${url.origin}`);
    }
    const body = request.body ? Buffer.from(await request.arrayBuffer()) : undefined;
    const headers = Object.fromEntries(request.headers);
    headers.host = publicHost;
    if (body) headers['content-length'] = String(body.length);
    return new Promise((resolve, reject) => {
      const req = https.request(
        {
          host: publicHost,
          port: port(),
          servername: publicHost,
          agent,
          method: request.method,
          path: url.pathname + url.search,
          headers,
          signal: init?.signal,
        },
        (res) => {
          const responseHeaders = new Headers();
          for (const [k, v] of Object.entries(res.headers)) {
            for (const one of Array.isArray(v) ? v : [v]) responseHeaders.append(k, one);
          }
          const empty = request.method === 'HEAD' || res.statusCode === 204 || res.statusCode === 304;
          if (empty) res.resume();
          resolve(new Response(empty ? null : Readable.toWeb(res), { status: res.statusCode, headers: responseHeaders }));
        },
      );
      req.on('error', reject);
      if (body) req.write(body);
      req.end();
    });
  };
}
