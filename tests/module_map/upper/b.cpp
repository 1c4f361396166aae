#include "middle/m.hpp"
#include "upper/u.hpp"
#include "lower/l.hpp"  // reachable through middle/m.hpp, yet not in the map
#include <vector>
