// config_internal.h - the settings writer with its temporary file's place
// given, so that tests and the fuzz target rewrite files in a directory of
// their own; vyrconfig_set_string writes through /vyr/tmp.
#pragma once

namespace vyr::config {

// vyrconfig_set_string, with the temporary file made from tempTemplate
// (a mkostemp template); 2 also when the template is too long to use.
int setStringThrough(const char *tempTemplate, const char *key, const char *value);

}  // namespace vyr::config
