// The one translation unit that compiles Asio's implementation (the build
// defines BOOST_ASIO_SEPARATE_COMPILATION for every other file).
#include <boost/asio/impl/src.hpp>
