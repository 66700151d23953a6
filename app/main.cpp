// quorvane entry point.
#include "run_app.hpp"

int main(int argc, char** argv) { return quorvane::run_app(argc, argv); }
