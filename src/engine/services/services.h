// What the engine services offer the rest of the engine: the fault setter and
// message queue, numbered output units, and the numerical library.
#pragma once
#include "services/message_queue.h"
#include "services/output_units.h"
