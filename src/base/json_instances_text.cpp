/*
 * Compiles the default JSON serializer, input adapters and readers, which the header declares
 * extern.
 */
#include "base/json_instances.hpp"

VELMORAK_JSON_TEXT_INSTANCES(template)
