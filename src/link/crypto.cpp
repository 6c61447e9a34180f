#include "link/crypto.hpp"
