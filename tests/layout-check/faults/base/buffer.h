#pragma once
#include "values/text.h"
