#include "middle/m.hpp"
#include "../upper/u.hpp"  // around the include roots
