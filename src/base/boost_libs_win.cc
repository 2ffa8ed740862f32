// Boost.URL and Boost.JSON compiled into base: the Windows build has no
// prebuilt Boost libraries and uses the headers' single-file sources.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
