// The one translation unit that compiles Beast's and Asio SSL's
// implementations (the build defines BOOST_BEAST_SEPARATE_COMPILATION and
// BOOST_ASIO_SEPARATE_COMPILATION for every other file).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
