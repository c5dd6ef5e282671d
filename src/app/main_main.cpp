/*
 * Process entry point: ignores its arguments and returns fp::app::Main's result.
 */
#include "app/run.h"
#include "app/sanitizer_options.h"

int main(int, char**) { return fp::app::Main(); }
