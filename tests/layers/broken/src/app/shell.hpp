#pragma once
#include "jobs/run.hpp"
#include "platform/desktop/window.hpp"
