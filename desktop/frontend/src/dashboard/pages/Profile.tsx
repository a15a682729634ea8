// The user's profile and referral numbers; the picture comes from the program's asset cache.
import { assetUrl, invoke } from "../../shared/bridge";
import { accountEmail, accountName, avatarUrl, describeFields, unwrap } from "../../shared/data";
import type { CachedAssetResult } from "../../shared/records";
import { Card, DataList, ErrorNote, useAsync } from "../../shared/ui";
import { SignOutButton } from "../../shared/SignOutButton";
import { PageHeader, SourceCard, SourceState, useApiSource, WebRouteButton } from "../components";

const AVATAR = { category: "avatars", cacheKey: "profile-avatar" };

/** A local copy of the picture: the cached one when its version matches, else downloaded now. */
async function cachedAvatar(url: string): Promise<string | undefined> {
  const hit = await invoke<CachedAssetResult | null>("get_cached_asset", { request: { ...AVATAR, sourceVersion: url } });
  const result = hit ?? (await invoke<CachedAssetResult>("resolve_cached_asset", { request: { url, ...AVATAR, sourceVersion: url } }));
  return assetUrl(result.localPath);
}

function Avatar({ profile, name }: { profile: unknown; name: string }) {
  const url = avatarUrl(profile);
  const image = useAsync(async () => (url ? cachedAvatar(url) : undefined), [url]);
  const initials = name
    .split(/\s+/)
    .map((part) => part[0])
    .filter(Boolean)
    .slice(0, 2)
    .join("")
    .toUpperCase();
  return (
    <div className="avatar-box">
      {image.data ? <img className="avatar" src={image.data} alt="" /> : <div className="avatar avatar-initials">{initials || "?"}</div>}
      {image.error && <ErrorNote error={`Profile picture: ${image.error}`} />}
    </div>
  );
}

export function Profile({ onSignedOut }: { onSignedOut: () => void }) {
  const profile = useApiSource("/user/profile");
  const data = unwrap(profile.data);
  const name = accountName(data) ?? "Your account";
  return (
    <>
      <PageHeader
        title="Profile"
        actions={
          <>
            <WebRouteButton route="/app/account">Edit on the web</WebRouteButton>
            <SignOutButton kind="danger" onSignedOut={onSignedOut} />
          </>
        }
      />
      <div className="grid">
        <Card title="About you">
          <SourceState source={profile}>
            <div className="profile-head">
              <Avatar profile={data} name={name} />
              <div>
                <p className="big">{name}</p>
                {accountEmail(data) && <p className="muted">{accountEmail(data)}</p>}
              </div>
            </div>
            <DataList rows={describeFields(data, { limit: 10, exclude: ["avatarUrl", "avatar_url", "avatar", "email"] })} />
          </SourceState>
        </Card>
        <SourceCard title="Referrals" url="/user/referral-stats" limit={10} />
      </div>
    </>
  );
}
