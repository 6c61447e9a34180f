#include "link/secure_link.hpp"
