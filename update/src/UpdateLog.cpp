/*
 * Passes update messages to the application's logger, which is looked up anew on each call;
 * without an application or a logger the message is dropped silently.
 */
#include "UpdateLog.h"

#include <VuApplication.h>
#include <VuLogger.h>

namespace Kovix {
namespace AutoUpdateNamespace {

namespace {

VuLogger* applicationLogger()
{
    VuApplication* application = VuApplication::GetInstance();
    return application != nullptr ? application->logger() : nullptr;
}

} // namespace

void LogInfo(const QString& message, const char* context)
{
    // Characters outside Latin-1 are lost in this conversion, so a file name in Cyrillic letters,
    // for example, cannot be read in the log.
    if (VuLogger* logger = applicationLogger())
        logger->info(message.toLatin1().toStdString(), context);
}

void LogWarning(const QString& message, const char* context)
{
    if (VuLogger* logger = applicationLogger())
        logger->warning(message.toLatin1().toStdString(), context);
}

void LogError(const QString& message, const char* context)
{
    if (VuLogger* logger = applicationLogger())
        logger->error(message.toLatin1().toStdString(), context);
}

} // namespace AutoUpdateNamespace
} // namespace Kovix
