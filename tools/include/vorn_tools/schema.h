#pragma once

// The generated model schema the writer builds on.

#include "vorn_model_generated.h"
