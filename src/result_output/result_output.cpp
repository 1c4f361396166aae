#include "result_output/result_output.hpp"
