/*
 * Hands the command line to pack_run, whose result becomes the exit status.
 */
#include "pack_run.h"

int main(int argc, char** argv)
{
    return pack_run(argc, argv);
}
