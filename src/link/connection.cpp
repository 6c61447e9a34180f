#include "link/connection.hpp"
