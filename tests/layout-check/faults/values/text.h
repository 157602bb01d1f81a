#pragma once
#include "base/buffer.h"
#include "text.h"
