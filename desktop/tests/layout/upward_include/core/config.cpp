#include "cloud/api.hpp"
