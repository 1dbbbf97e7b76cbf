#include "handle_table.h"
