#include "link/pairing.hpp"
