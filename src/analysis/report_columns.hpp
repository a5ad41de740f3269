// Which columns a receiver's frame lines carry beyond the six of every line:
// the receiver writes them, a recording is read back by them.
#pragma once

// Whether each frame line ends in the frame's arrival time.
enum class ArrivalsColumn { omitted, written };

// Whether each frame line ends in the send times its frame carried (TCP).
enum class SendTimeColumns { omitted, written };
