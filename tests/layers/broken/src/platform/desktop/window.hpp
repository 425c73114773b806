#pragma once
#include "app/shell.hpp"
