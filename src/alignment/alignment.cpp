#include "alignment/alignment.hpp"
