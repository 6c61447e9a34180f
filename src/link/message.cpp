#include "link/message.hpp"
