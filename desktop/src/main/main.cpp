// Entry of the desktop program kossam_ui.
int main() { return 0; }
