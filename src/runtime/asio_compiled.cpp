// Asio's non-template functions, compiled here once instead of in every file
// that includes Asio (BOOST_ASIO_SEPARATE_COMPILATION, set for all of them by
// this library): the Asio files of the receiver and the live view compile a
// fifth faster.
#include <boost/asio/impl/src.hpp>
