/*
 * Hands the command line to the service and returns its result as exit code.
 */
#include "Service.h"

int main(int argc, char** argv)
{
    Service service(argc, argv);
    return service.exec();
}
