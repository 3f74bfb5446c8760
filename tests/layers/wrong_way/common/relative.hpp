// A relative include around the folder rule: refused.
#pragma once
#include "../model/model.hpp"
