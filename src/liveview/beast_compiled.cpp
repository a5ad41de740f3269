// Beast's non-template functions (HTTP parsing, the WebSocket handshake's
// hashes, errors), compiled here once instead of in every file that includes
// Beast (BOOST_BEAST_SEPARATE_COMPILATION, set for all of them by this
// library).
#include <boost/beast/src.hpp>
