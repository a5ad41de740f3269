#include "liveview/webserver.hpp"

#include "main/errors.hpp"

void webserver(ReceiverArgs)
{
    throw FatalError("the live view is not built yet: this yux cannot receive streams");
}
