// Files that share a process start in the time zone the run started with (a file may set another).
const launchZone = process.env.ORV_TEST_LAUNCH_ZONE;
if (launchZone === undefined) throw new Error('ORV_TEST_LAUNCH_ZONE is set by vite.config.ts');
if (launchZone === '') delete process.env.TZ;
else process.env.TZ = launchZone.slice(1);
