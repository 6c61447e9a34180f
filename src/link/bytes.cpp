#include "link/bytes.hpp"
