// The placeholder provider of the drive folder; its parts land with the drive sync.
namespace velmora::provider {}
