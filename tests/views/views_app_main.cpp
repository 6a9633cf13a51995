/*
 * Starts the application and returns its result as the exit status.
 */
#include "app/run.h"

int main() { return corvel::app::run(); }
