// Update lines go to the framework's application log.
#pragma once

#include <QString>

namespace Kovix {
namespace AutoUpdateNamespace {

void LogInfo(const QString& message, const char* context);
void LogWarning(const QString& message, const char* context);
void LogError(const QString& message, const char* context);

} // namespace AutoUpdateNamespace
} // namespace Kovix
