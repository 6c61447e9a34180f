#include "link/client.hpp"
