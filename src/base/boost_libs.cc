// Boost.URL and Boost.JSON compiled into base from the headers' single-file
// sources, on both platforms: the Windows build has no prebuilt Boost
// libraries, and on Linux the program then loads two shared libraries fewer
// (their relocations and the C++ runtime they pull in cost resident memory
// at every start).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
