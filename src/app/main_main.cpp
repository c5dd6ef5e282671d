#include "app/run.h"

int main(int, char**) { return fp::app::Main(); }
