#include "upper/u.hpp"  // a lower folder using an upper one
