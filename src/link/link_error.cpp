#include "link/link_error.hpp"
