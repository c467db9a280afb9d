// The compiled parts of Asio (with its TLS layer) and Beast, built once here
// instead of inline in every file that includes them: the build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for
// all code (cmake/BriselDeps.cmake). Templates are still instantiated where
// they are used.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
