/*
 * Compiles the default JSON value classes, which the header declares extern.
 */
#include "base/json_instances.hpp"

VELMORAK_JSON_VALUE_INSTANCES(template)
