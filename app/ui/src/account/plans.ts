// The desktop plan key of a vendor-wide plan key: the account mapping in api/ makes it.
export { unifiedPlanToDesktopKey } from '../api/accountPlans';
