#pragma once
#include "common/upward.hpp"
