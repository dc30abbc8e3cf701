/*
 * Compiles the insertion-ordered JSON classes and their readers, which the header declares extern.
 */
#include "base/json_instances.hpp"

VELMORAK_JSON_ORDERED_INSTANCES(template)
