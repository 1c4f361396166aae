#pragma once
#include "lower/l.hpp"
