// The graphical platform of a program that shows no window (the launcher): its application
// object still needs one, and this machine may have no display to offer.
#pragma once

namespace KovixPlatform {

// Chooses Qt's offscreen platform (QT_QPA_PLATFORM) when none is chosen and no display server
// is named (neither DISPLAY nor WAYLAND_DISPLAY); otherwise changes nothing.
void ChooseOffscreenWithoutDisplay();

} // namespace KovixPlatform
