// bind-agent-monitor: watches the bind-agent database and posts a Discord
// alert for every record that failed its daily reset. Takes no arguments.
#include "service/lifecycle.h"

int main() { return bam::runService(); }
