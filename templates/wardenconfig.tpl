<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Warden - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Warden sender screening</h1>
%%include%%msgs.inc%%
<p class="muted">For %%real_name%% &lt;%%dflt_reply%%&gt;.
%%ifdef%%warden_last_check%%Last check: %%warden_last_check%%.%%endif%%
Held now: %%warden_current_held%%. Hostile messages removed: %%warden_hostiles_removed%%.
Introductions sent: %%warden_intros_sent%%.</p>
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<div class="field"><label for="warden_check_mins">Minutes between checks</label>
<input id="warden_check_mins" name="warden_check_mins" value="%%warden_check_mins%%" inputmode="numeric"></div>
<div class="field"><label for="warden_hold_days">Days mail is held</label>
<input id="warden_hold_days" name="warden_hold_days" value="%%warden_hold_days%%" inputmode="numeric"></div>
<div class="field"><label for="warden_report_days">Days between reports</label>
<input id="warden_report_days" name="warden_report_days" value="%%warden_report_days%%" inputmode="numeric"></div>
<div class="field"><label for="warden_offer">Introduction offer sent to unknown senders</label>
<textarea id="warden_offer" name="warden_offer" rows="6">%%warden_offer%%</textarea></div>
<div class="field"><label for="warden_friends">Friends (one address a line)</label>
<textarea id="warden_friends" name="warden_friends" rows="6">%%warden_friends%%</textarea></div>
<div class="field"><label for="warden_wild_friends">Friends by pattern (such as *@example.org)</label>
<textarea id="warden_wild_friends" name="warden_wild_friends" rows="4">%%warden_wild_friends%%</textarea></div>
<div class="field"><label for="warden_hostile">Hostile senders</label>
<textarea id="warden_hostile" name="warden_hostile" rows="6">%%warden_hostile%%</textarea></div>
<div class="field"><label for="warden_wild_hostile">Hostile senders by pattern</label>
<textarea id="warden_wild_hostile" name="warden_wild_hostile" rows="4">%%warden_wild_hostile%%</textarea></div>
<div class="tools">
<button type="submit" name="savewardenconf" value="1" id="savewardenconf">Save</button>
<button type="submit" name="dfltwardenconf" value="1" id="dfltwardenconf" class="plain">Start again from the defaults</button>
<button type="submit" name="wardenhelp" value="1" class="plain">Help</button>
</div>
</form>
</main>
</body>
</html>
