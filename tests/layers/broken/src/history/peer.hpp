#pragma once
#include "transcribe/engine.hpp"
