// Keeps the desktop library non-empty until its sources land.
namespace velmora::desktop {}
