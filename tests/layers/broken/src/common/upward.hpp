#pragma once
#include "state/app_state.hpp"
