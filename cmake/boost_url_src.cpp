// Boost.URL is a compiled library; the Windows build compiles it in from its own source.
#include <boost/url/src.hpp>
